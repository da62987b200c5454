// Gateway; built with the HTTP layers.
