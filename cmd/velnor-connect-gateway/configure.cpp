// Host setup; built with the program-running layer.
