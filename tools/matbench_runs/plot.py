"""Plotting series side by side: each series' runs as points over a box of
their spread, labelled by host and compiler."""
import math

from . import UsageError, files
from .exports import label

# A fixed size, so that a plot is the same picture wherever it is drawn.
WIDTH_INCHES, HEIGHT_INCHES, DPI = 8.0, 5.0, 100
FORMATS = (".png", ".svg")


def pyplot():
    """Matplotlib's pyplot on a backend that needs no display."""
    try:
        import matplotlib
    except ImportError:
        raise UsageError("plot needs Matplotlib (Debian: python3-matplotlib)") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot
    return matplotlib.pyplot


def good_rates(series):
    """The finite GFLOPS of the series' good runs."""
    return [run["gflops"] for run in series["runs"]
            if run["ok"] and run["gflops"] is not None and math.isfinite(run["gflops"])]


def labels(paths, all_series):
    """Host and compiler per series, with the file's name where two would
    otherwise read the same, and a mark on incomplete series."""
    plain = [label(series["context"]) for series in all_series]
    result = []
    for path, series, text in zip(paths, all_series, plain):
        lines = text.split(", ", 1)
        if plain.count(text) > 1:
            lines.append(path.rsplit("/", 1)[-1])
        if series["status"] != "complete":
            lines.append(f"({series['status']})")
        result.append("\n".join(lines))
    return result


def spread(count):
    """Horizontal offsets that set a series' points apart, without chance."""
    if count < 2:
        return [0.0] * count
    return [-0.15 + 0.3 * i / (count - 1) for i in range(count)]


def draw(paths, all_series, output):
    """Draw the series into `output`, a .png or .svg file."""
    if not output.lower().endswith(FORMATS):
        raise UsageError(f"the plot's file must end in .png or .svg, not {output}")
    values = [good_rates(series) for series in all_series]
    for path, rates in zip(paths, values):
        if not rates:
            raise UsageError(f"{path}: the series has no good run to plot")
    plt = pyplot()
    figure, axes = plt.subplots(figsize=(WIDTH_INCHES, HEIGHT_INCHES), dpi=DPI)
    positions = list(range(1, len(values) + 1))
    axes.boxplot(values, positions=positions, widths=0.5, whis=(0, 100),
                 showfliers=False)
    for position, rates in zip(positions, values):
        axes.plot([position + dx for dx in spread(len(rates))], rates, "o",
                  alpha=0.6, markersize=5)
    axes.set_xticks(positions, labels(paths, all_series))
    axes.set_ylabel("GFLOPS (higher is better)")
    axes.set_title("matbench: the rate of every run")
    axes.grid(axis="y", alpha=0.3)
    figure.tight_layout()
    try:
        with files.replacing(output) as stream:
            figure.savefig(stream, format=output.rsplit(".", 1)[-1].lower(), dpi=DPI)
    except OSError as error:
        raise UsageError(f"cannot write {output}: {error.strerror}") from None
    finally:
        plt.close(figure)
