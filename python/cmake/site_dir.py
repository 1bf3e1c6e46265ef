"""Prints where a package for this interpreter goes under an install prefix.

Relative to the prefix when it lies inside it, absolute otherwise. Debian's
interpreter has its own schemes: /usr is the system's (deb_system,
/usr/lib/python3/dist-packages) and /usr/local the administrator's (posix_local,
/usr/local/lib/python3.X/dist-packages); any other prefix gets the plain prefix
scheme, <prefix>/lib/python3.X/site-packages.
"""
import os
import sys
import sysconfig

prefix = os.path.normpath(sys.argv[1])
schemes = sysconfig.get_scheme_names()
if prefix == "/usr" and "deb_system" in schemes:
    path = sysconfig.get_path("platlib", "deb_system")
elif prefix == "/usr/local" and "posix_local" in schemes:
    # This scheme appends /local to the base itself.
    path = sysconfig.get_path("platlib", "posix_local", vars={"base": "/usr", "platbase": "/usr"})
else:
    path = sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
path = os.path.normpath(path)
if path == prefix or path.startswith(prefix.rstrip("/") + "/"):
    path = os.path.relpath(path, prefix)
print(path)
