# SPDX-License-Identifier: MIT
"""vesk.MapView: the extension's view of a saved map, made a collections.abc.Mapping."""

import collections.abc

from vesk import _vesk


class _Values(collections.abc.ValuesView):
    __slots__ = ()

    def __iter__(self):
        return self._mapping._iter_values()


class _Items(collections.abc.ItemsView):
    __slots__ = ()

    def __iter__(self):
        return self._mapping._iter_items()


class MapView(_vesk.MapView, collections.abc.Mapping):
    __doc__ = _vesk.MapView.__doc__
    __module__ = "vesk"
    __slots__ = ()

    def values(self):
        """A view of the values, read from the file in its order as they are iterated."""
        return _Values(self)

    def items(self):
        """A view of the (key, value) pairs, read from the file in its order as they are iterated."""
        return _Items(self)
