"""CSV files whose every text cell a spreadsheet reads as text."""
import csv

from ..text import printable


class SpreadsheetWriter:
    """A CSV writer whose every text cell a spreadsheet reads as text."""

    def __init__(self, stream):
        self.writer = csv.writer(stream)

    def writerow(self, row):
        self.writer.writerow(printable.spreadsheet_rows([row])[0])

    def writerows(self, rows):
        self.writer.writerows(printable.spreadsheet_rows(rows))
