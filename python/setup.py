"""The package's build: the Python files of python/brenlo with the module
and the CAN database the CMake build makes (build/host, or BRENLO_BUILD)."""

import glob
import os
import shutil
import subprocess

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class WithModule(Distribution):
    # The module is compiled for this interpreter and machine: the wheel says so.
    def has_ext_modules(self):
        return True


class BuildWithModule(build_py):
    def run(self):
        super().run()
        build = os.environ.get("BRENLO_BUILD", os.path.join(ROOT, "build", "host"))
        if os.path.isfile(os.path.join(build, "build.ninja")):
            subprocess.check_call(["cmake", "--build", build, "--target", "brenlo_python"])
        elif "BRENLO_BUILD" in os.environ:
            raise RuntimeError(f"BRENLO_BUILD={build} is not a configured build tree")
        else:
            subprocess.check_call([os.path.join(ROOT, "scripts", "build-host.sh"), "brenlo_python"])
        modules = glob.glob(os.path.join(build, "python", "brenlo", "_board*.so"))
        if not modules:
            raise RuntimeError(f"the build in {build} made no brenlo._board module (pybind11 or Python's headers missing?)")
        target = os.path.join(self.build_lib, "brenlo")
        for path in modules + [os.path.join(build, "python", "brenlo", "brenlo.dbc")]:
            shutil.copy2(path, target)


setup(distclass=WithModule, cmdclass={"build_py": BuildWithModule})
