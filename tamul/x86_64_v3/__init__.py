"""tamul's native modules built for the x86-64-v3 instruction-set level."""
