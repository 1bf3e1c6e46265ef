"""Builds the wheel of the Python module qorvex with CMake (pyproject.toml has the rest).

The library's sources are in this folder's parent, so the build needs the whole
checkout: `pip install ./python` (pip builds in place). CMake configures the top-level
CMakeLists.txt with QORVEX_WHEEL, for the static library and the extension only, builds
the extension, and installs the package's files (the component the python3-qorvex
Debian package is made of) into a scratch folder, from where they go into the wheel:
the wheel holds the same files as that package, with the library inside the extension.

pybind11: when the build environment has the Python package pybind11 (pip installs it
from pyproject.toml's requires when it isolates the build), CMake gets its CMake files;
otherwise CMake's own search finds Debian's pybind11-dev in /usr/lib/cmake/pybind11.
"""

import hashlib
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist
from setuptools.errors import SetupError

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
WHOLE_CHECKOUT = (
    "the module is built from the whole source checkout, as 'pip install ./python' from its "
    "top folder (pip >= 21.3, which builds in place; a copy of python/ alone cannot build it)")


def project_version() -> str:
    """The version in the top-level project() call, so that it is written once."""
    cmake = ROOT / "CMakeLists.txt"
    try:
        text = cmake.read_text()
    except OSError as e:
        raise SetupError(f"qorvex: cannot read {cmake} ({e.strerror}): {WHOLE_CHECKOUT}") from None
    found = re.search(r"project\(\s*qorvex\s+VERSION\s+([0-9][0-9.]*)", text)
    if not found:
        raise SetupError(f"qorvex: {cmake} is not the qorvex project's: {WHOLE_CHECKOUT}")
    return found.group(1)


def tool(name: str, package: str) -> str:
    path = shutil.which(name)
    if not path:
        raise SetupError(f"qorvex: '{name}' not found: the build needs it (Debian: {package}; "
                         "scripts/deps installs it)")
    return path


def pybind11_cmake_args() -> list:
    try:
        import pybind11
    except ImportError:
        return []
    return [f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"]


def interpreter_key() -> str:
    """Names the interpreter the build is for. CMake keeps the headers it found for the
    first interpreter a build tree was configured with, even when told of another (a
    pyenv python after Debian's, both cpython-311): each gets a tree of its own, and the
    venvs of one interpreter share it."""
    what = "|".join([sys.version, sys.base_prefix, sysconfig.get_paths()["include"],
                     str(sysconfig.get_config_var("EXT_SUFFIX"))])
    return hashlib.sha256(what.encode()).hexdigest()[:12]


class CMakeBuild(build_ext):
    """Builds the extension, and the stubs made beside it, with CMake."""

    def build_extension(self, ext: Extension) -> None:
        cmake = tool("cmake", "cmake")
        ninja = tool("ninja", "ninja-build")
        build = Path(self.build_temp).resolve() / f"cmake-{interpreter_key()}"
        stage = Path(self.build_temp).resolve() / "stage"
        configure = [
            cmake, "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={ninja}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQORVEX_WHEEL=ON", "-DBUILD_SHARED_LIBS=OFF", "-DBUILD_TESTING=OFF",
            # The interpreter pip runs this with is the one the wheel is for (a venv's).
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DQORVEX_PYTHON_INSTALL_DIR=site-packages",
            *pybind11_cmake_args(),
        ]
        # Parallelism: CMAKE_BUILD_PARALLEL_LEVEL from the environment, as cmake --build reads it.
        self._run(configure)
        self._run([cmake, "--build", str(build), "--target", "_qorvex"])
        if stage.exists():
            shutil.rmtree(stage)
        self._run([cmake, "--install", str(build), "--component", "python3-qorvex",
                   "--prefix", str(stage)])
        package = stage / "site-packages" / "qorvex"
        built = sorted(package.glob("_qorvex*.so"))
        if len(built) != 1:
            raise SetupError(f"qorvex: expected one extension in {package}, found {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        for path in package.iterdir():
            # The extension under the name setuptools gives it; the Python files beside it.
            shutil.copy2(path, target if path in built else target.parent / path.name)
        # The licence travels with the package (setuptools takes licence files only from
        # this folder, and the checkout has one, at its top).
        shutil.copy2(ROOT / "LICENSE", target.parent / "LICENSE")

    @staticmethod
    def _run(command: list) -> None:
        print("qorvex:", " ".join(command), flush=True)
        subprocess.run(command, check=True)


class NoSdist(sdist):
    """An sdist of python/ alone would lack the library it builds; refused rather than broken."""

    def run(self) -> None:
        raise SetupError("qorvex: no source distribution: the module builds from the whole "
                         "checkout; build the wheel there (pip wheel ./python, or python3 -m build "
                         "--wheel ./python)")


# The metadata is in pyproject.toml; what setuptools 66 reads there only as a beta is here.
setup(
    version=project_version(),
    packages=["qorvex"],
    # Only what the package installs: the stubs template stays behind.
    include_package_data=False,
    package_data={"qorvex": ["py.typed", "_qorvex.pyi"]},
    # No sources: CMake builds it. Declared so that the wheel is one for this platform.
    ext_modules=[Extension("qorvex._qorvex", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "sdist": NoSdist},
)
