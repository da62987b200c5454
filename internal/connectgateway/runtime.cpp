// Runtime; built with the program-running layer.
