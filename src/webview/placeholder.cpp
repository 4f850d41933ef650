// Removed once the layer has sources of its own.
