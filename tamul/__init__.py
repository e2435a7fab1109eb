"""tamul's native compute layer, built once per x86-64 instruction-set level.

The modules live in the sub-packages ``tamul.x86_64_v2``, ``tamul.x86_64_v3`` and ``tamul.x86_64_v4``;
which level to import is the caller's choice (v3 needs AVX2 and FMA, v4 AVX-512).
"""
