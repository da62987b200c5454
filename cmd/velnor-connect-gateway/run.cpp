// The run; built with the option parser and the configuration reader.
