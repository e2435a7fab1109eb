"""Runs every benchmark (bench/bench_*.py), or those named on the command line (e.g. `velk`)."""
import glob
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402


def main(names):
    common.header()
    failed = False
    for path in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        topic = os.path.basename(path)[len("bench_"):-len(".py")]
        if names and topic not in names:
            continue
        spec = importlib.util.spec_from_file_location(f"bench_{topic}", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(f"## {topic}", flush=True)
        if module.run() is False:
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
