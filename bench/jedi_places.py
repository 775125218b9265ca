"""Where jedi's answers stand in a copy of a Python tree: shared by the
benches that judge the index's calls with jedi."""
import os


def to_copy(module, origin, root):
    """A module of the tree the copy was made of, as the copy's: jedi finds
    the installed tree (the origin) when the tree imports itself by its
    absolute name and the copy's folder is not first on its path."""
    if origin and module.startswith(origin + os.sep):
        return root + module[len(origin):]
    return module


def jedi_project(jedi, root):
    """A jedi project whose path starts at the folder holding the copy: a
    tree that imports itself by its absolute name (`from parso.utils import
    ...`, the copy being named after the package) is then read from the
    copy, not from another installed version of the same package, whose
    lines differ."""
    environment = jedi.get_default_environment()
    return jedi.Project(root, load_unsafe_extensions=False, smart_sys_path=False,
                        sys_path=[os.path.dirname(root)] + list(environment.get_sys_path()))


def stub_place(name, root):
    """For a jedi answer in a stub of the tree that jedi ships (its
    django-stubs: `<tree>-stubs/<path>.pyi`), the copy's module and the
    definition's name and enclosing name; jedi prefers such a stub to the
    tree's own source, whose lines differ. None for any other answer."""
    module = str(name.module_path) if name.module_path else ""
    marker = os.sep + os.path.basename(root) + "-stubs" + os.sep
    if not module.endswith(".pyi") or marker not in module:
        return None
    relative = module[module.rindex(marker) + len(marker):][:-1]
    try:
        parent = name.parent()
        enclosing = parent.name if parent is not None and parent.type in ("class", "function") else None
    except Exception:  # jedi fails on some inputs: no enclosing name then
        enclosing = None
    return os.path.join(root, relative), name.name, enclosing
