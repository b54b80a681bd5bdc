// The temporary DNS override.
