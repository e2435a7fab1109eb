"""tamul's native modules built for the x86-64-v4 instruction-set level."""
