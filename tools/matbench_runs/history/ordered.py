"""Numbers kept in order in blocks of about BLOCK, each with its sum of
squares: a value is added or removed, the k-th found and the sum of
squares clipped at a limit formed, each in about the square root of the
count's steps. The check of a line's steps keeps its residuals so, and
merging a step changes the residuals of one segment, not the line's."""
import bisect

BLOCK = 128


class Ordered:
    """A multiset of numbers in order."""

    def __init__(self, values=()):
        ordered = sorted(values)
        self.blocks = [ordered[i:i + BLOCK] for i in range(0, len(ordered), BLOCK)] or [[]]
        self.squares = [sum(value * value for value in block) for block in self.blocks]
        self.highs = [block[-1] if block else 0.0 for block in self.blocks]
        self.size = len(ordered)

    def __len__(self):
        return self.size

    def where(self, value):
        """The index of the block where `value` belongs: the first whose
        largest is not below it, else the last."""
        return min(bisect.bisect_left(self.highs, value), len(self.blocks) - 1)

    def add(self, value):
        at = self.where(value)
        block = self.blocks[at]
        bisect.insort(block, value)
        self.squares[at] += value * value
        self.highs[at] = block[-1]
        self.size += 1
        if len(block) > 2 * BLOCK:
            self.blocks[at:at + 1] = [block[:BLOCK], block[BLOCK:]]
            self.squares[at:at + 1] = [sum(value * value for value in part)
                                       for part in self.blocks[at:at + 2]]
            self.highs[at:at + 1] = [part[-1] for part in self.blocks[at:at + 2]]

    def remove(self, value):
        """Remove one value equal to `value`; ValueError where none is."""
        at = self.where(value)
        block = self.blocks[at]
        index = bisect.bisect_left(block, value)
        if index == len(block) or block[index] != value:
            raise ValueError(f"{value!r} is not kept")
        del block[index]
        self.size -= 1
        if block or len(self.blocks) == 1:
            self.squares[at] = (self.squares[at] - value * value) if block else 0.0
            self.highs[at] = block[-1] if block else 0.0
        else:
            del self.blocks[at], self.squares[at], self.highs[at]

    def kth(self, k):
        """The value with k smaller or equal ones before it (from 0)."""
        for block in self.blocks:
            if k < len(block):
                return block[k]
            k -= len(block)
        raise IndexError(k)

    def median(self):
        """The median: of an even count, the mean of the middle two."""
        middle = self.size // 2
        if self.size % 2:
            return self.kth(middle)
        return (self.kth(middle - 1) + self.kth(middle)) / 2

    def clipped_squares(self, limit):
        """The sum of min(value, limit) squared over the values (of which
        none is negative)."""
        found = 0.0
        for block, squares, high in zip(self.blocks, self.squares, self.highs):
            if high <= limit:
                found += squares
                continue
            below = bisect.bisect_right(block, limit)
            found += sum(value * value for value in block[:below])
            found += (len(block) - below) * limit * limit
        return found
