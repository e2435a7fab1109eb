"""Every kernel header under tamul/<module>/ compiles on its own without the interpreter's headers."""
import glob
import os
import shutil
import subprocess

import pytest

from conftest import ROOT

HEADERS = sorted(
    os.path.relpath(path, os.path.join(ROOT, "tamul"))
    for path in glob.glob(os.path.join(ROOT, "tamul", "*", "*.h"))
    if os.path.basename(os.path.dirname(path)) != "include"
)


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
@pytest.mark.parametrize("header", HEADERS)
def test_kernel_header_compiles_without_python(header, tmp_path):
    # A Python.h that stops the compilation, found before any the system has.
    (tmp_path / "Python.h").write_text('#error "a kernel header must not include Python.h"\n')
    command = ["g++", "-fsyntax-only", "-std=c++20", "-fopenmp", "-march=x86-64-v3", "-DTAMUL_LEVEL=3",
               f"-I{tmp_path}", f"-I{os.path.join(ROOT, 'tamul', 'include')}", f"-I{os.path.join(ROOT, 'tamul')}",
               "-x", "c++", "-"]
    result = subprocess.run(command, input=f'#include "{header}"\n', capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr


def test_every_module_directory_is_checked():
    """A header directory that the glob missed would pass unchecked."""
    modules = {os.path.dirname(h) for h in HEADERS}
    assert {"bemtor", "velk", "matrova", "zentar", "embed", "harmonize"} <= modules
