# SPDX-License-Identifier: MIT
"""Builds the package vesk for pip: CMake builds libvesk.so.0 and the module from this checkout,
and both go into the package, the module finding the library beside itself."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent


def version():
    header = (SOURCE / "src" / "vesk.h").read_text()
    parts = (re.search(rf"#define VESK_VERSION_{p} (\d+)", header).group(1) for p in ("MAJOR", "MINOR", "PATCH"))
    return ".".join(parts)


# VESK_PYTHON_BUILD_DIR keeps every build file out of the checkout (a test's own directory).
BUILD_DIR = os.environ.get("VESK_PYTHON_BUILD_DIR")


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(BUILD_DIR or self.build_temp).resolve() / "cmake"
        stage = build / "stage"
        configure = [
            "cmake", "-S", str(SOURCE), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVESK_BUILD_TESTS=OFF", "-DVESK_BUILD_DEMO=OFF", "-DVESK_INSTALL=OFF", "-DVESK_BUILD_PYTHON=ON",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DVESK_PYTHON_INSTALL_DIR=python", "-DVESK_PYTHON_RPATH=$ORIGIN",
        ]  # fmt: skip
        if shutil.which("ninja"):
            configure.append("-GNinja")
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "vesk_python"], check=True)
        subprocess.run(["cmake", "--install", str(build), "--component", "vesk_python", "--prefix", str(stage)],
                       check=True)
        package = Path(self.get_ext_fullpath(ext.name)).parent
        package.mkdir(parents=True, exist_ok=True)
        module = Path(self.get_ext_filename(ext.name)).name
        shutil.copyfile(stage / "python" / "vesk" / module, package / module)
        shutil.copyfile(build / "src" / "libvesk.so.0", package / "libvesk.so.0")


setup(
    version=version(),
    packages=["vesk"],
    package_data={"vesk": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("vesk._vesk", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_DIR}, "egg_info": {"egg_base": BUILD_DIR}} if BUILD_DIR else {},
)
