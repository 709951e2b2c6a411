// The shared library is assembled from the component archives; a target
// needs at least one source of its own.
