"""Processors as text."""


def list_text(cpus):
    """Processors as a list such as '0-3,8', in the order given."""
    parts = []
    for cpu in cpus:
        if parts and cpu == parts[-1][1] + 1:
            parts[-1][1] = cpu
        else:
            parts.append([cpu, cpu])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in parts)


def cpus_text(cpus):
    """'CPU 3', 'CPUs 0,4,2,6'."""
    return f"CPU{'' if len(cpus) == 1 else 's'} {list_text(cpus)}"
