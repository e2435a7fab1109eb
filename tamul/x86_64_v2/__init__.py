"""tamul's native modules built for the x86-64-v2 instruction-set level."""
