"""Writes the package's metadata and entry points (from pyproject.toml) into
a directory on the import path, as an installed package has them, so that
python-can finds the "brenlo" interface and pytest the plugin in the build
tree too.

    dist_info.py PYPROJECT DIRECTORY
"""

import os
import shutil
import sys
import tomllib


def main():
    pyproject, directory = sys.argv[1], sys.argv[2]
    with open(pyproject, "rb") as f:
        project = tomllib.load(f)["project"]
    name, version = project["name"], project["version"]
    for old in os.listdir(directory):
        if old.startswith(f"{name}-") and old.endswith(".dist-info"):
            shutil.rmtree(os.path.join(directory, old))
    out = os.path.join(directory, f"{name}-{version}.dist-info")
    os.makedirs(out)
    with open(os.path.join(out, "METADATA"), "w") as f:
        f.write(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
        for dep in project.get("dependencies", []):
            f.write(f"Requires-Dist: {dep}\n")
    with open(os.path.join(out, "entry_points.txt"), "w") as f:
        for group, entries in project.get("entry-points", {}).items():
            f.write(f"[{group}]\n")
            for key, value in entries.items():
                f.write(f"{key} = {value}\n")
            f.write("\n")


if __name__ == "__main__":
    main()
