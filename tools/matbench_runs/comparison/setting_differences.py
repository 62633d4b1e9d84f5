"""Warnings where two series were not measured alike, so that their ratio
is not the effect of one change alone: the machine's settings, the builds,
the copies, the pinning and the warnings each carried."""
from ..documents.tables import grouped
from ..files.provenance import KEYS as BUILD_KEYS
from ..text.printable import shown


# Settings of the context that move the figure, in words.
SETTINGS = (("host", "hosts"), ("cpu_model", "processor models"),
            ("transparent_huge_pages", "transparent huge page settings"),
            ("governor", "frequency governors"))
# Build fields short enough to show; the flags are only named.
SHOWN_BUILD_KEYS = ("compiler", "build_type", "target", "revision")


def pinning(context):
    """Where the runs were pinned ('CPU 3' or 'not pinned'), None if unknown
    or for runs of copies, each pinned to its own processor. Version 1 files
    tell only the processor of -c, as pinned_cpu."""
    if "copies" in context:
        return None
    if "pinned" not in context:
        return pinned_to(context["pinned_cpu"]) if "pinned_cpu" in context else None
    if context["pinned"] is False:
        return "not pinned"
    cpus = context.get("allowed_cpus")
    if context["pinned"] is True and isinstance(cpus, list) and len(cpus) == 1:
        return pinned_to(cpus[0])
    return None


def pinned_to(cpu):
    """A pinned processor in words."""
    return "not pinned" if cpu is None else f"CPU {shown(cpu)}"


def build_difference(build_a, build_b):
    """The fields in which two known build descriptions differ, in words;
    None where they do not or one is unknown."""
    if not isinstance(build_a, dict) or not isinstance(build_b, dict):
        return None
    differing = [key for key in BUILD_KEYS if build_a.get(key) is not None
                 and build_b.get(key) is not None and build_a[key] != build_b[key]]
    words = [f"{key} {shown(build_a[key])} in A, {shown(build_b[key])} in B"
             if key in SHOWN_BUILD_KEYS else key for key in differing]
    return "; ".join(words) or None


def copies_difference(context_a, context_b):
    """A warning where A and B ran different numbers of copies at once, or
    their copies on different processors. A series that does not say ran
    one program at a time."""
    copies_a, copies_b = context_a.get("copies", 1), context_b.get("copies", 1)
    if copies_a != copies_b:
        return [f"the runs ran different numbers of copies at once: {copies_a} in A, "
                f"{copies_b} in B; their rates are of different work"]
    cpus_a, cpus_b = context_a.get("copy_cpus"), context_b.get("copy_cpus")
    if copies_a > 1 and cpus_a is not None and cpus_b is not None and cpus_a != cpus_b:
        return [f"the copies ran on different processors: {shown(cpus_a)} in A, "
                f"{shown(cpus_b)} in B"]
    return []


def differences(path_a, series_a, path_b, series_b):
    """Warnings where A and B were not measured alike, so that their ratio
    is not the effect of one change alone. A field that one side lacks (a
    version 1 file) or does not know (null) is not compared."""
    sides = (("A", path_a, series_a), ("B", path_b, series_b))
    context_a, context_b = series_a["context"], series_b["context"]
    found = []
    old = [f"{name} ({path})" for name, path, series in sides if series.get("version") == 1]
    if old:
        kind = "a version 1 file" if len(old) == 1 else "version 1 files"
        found.append(f"{' and '.join(old)}: {kind}, without the build description and the "
                     "rest of the provenance, which are not compared")
    for field, what in SETTINGS:
        a, b = context_a.get(field), context_b.get(field)
        if a is not None and b is not None and a != b:
            found.append(f"the {what} differ: {shown(a)} in A, {shown(b)} in B")
    build = build_difference(context_a.get("build"), context_b.get("build"))
    if build:
        found.append(f"the programs were built differently: {build}")
    found += copies_difference(context_a, context_b)
    pinned_a, pinned_b = pinning(context_a), pinning(context_b)
    if pinned_a is not None and pinned_b is not None and pinned_a != pinned_b:
        found.append(f"the runs were pinned differently: {pinned_a} in A, {pinned_b} in B")
    carried = [(name, shown(text)) for name, _, series in sides
               if isinstance(series.get("warnings"), list) for text in series["warnings"]]
    found += [f"{names} {'was' if ',' not in names else 'were'} measured with a warning: {text}"
              for names, text in grouped(carried)]
    return found
