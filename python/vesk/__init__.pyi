# SPDX-License-Identifier: MIT
import os
from typing import Any, ItemsView, Iterable, Iterator, KeysView, Mapping, Optional, Tuple, TypeVar, Union, ValuesView, overload

import numpy
import numpy.typing

__version__: str
MAX_KEYS: int
MAX_JOINED_KEYS: int

class DuplicateKeyError(ValueError):
    """Two keys of a build are equal, byte for byte."""

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Key = Union[int, str, bytes, bytearray, memoryview]
# Integer arrays and buffers of records; the constructor checks the kind at run time.
_KeyArray = Any
# uint32, or uint64 for a joined function of more than MAX_KEYS keys.
_Positions = Union[numpy.typing.NDArray[numpy.uint32], numpy.typing.NDArray[numpy.uint64]]

class Function:
    """A minimal perfect hash function over a static set of distinct keys."""

    def __init__(
        self,
        keys: Union[Iterable[str], Iterable[bytes], _KeyArray],
        *,
        threads: int = 1,
        tradeoff: str = "balanced",
        shard: Optional[Tuple[int, int]] = None,
        record_size: Optional[int] = None,
        key_offset: int = 0,
        key_len: Optional[int] = None,
    ) -> None:
        """Builds over keys: str or bytes, a 1-D array of 4- or 8-byte integers read in place, or
        records of a buffer; with shard=(i, n), shard i of n, whose keys all have shard_of(key, n)
        == i. DuplicateKeyError for equal keys, TypeError for a wrong kind, ValueError for a key
        of another shard."""
    def search(self, key: _Key, /) -> int:
        """Returns key's position, below len(self) for any key. O(1)."""
    def __getitem__(self, key: _Key, /) -> int: ...
    def __len__(self) -> int: ...
    def search_many(
        self,
        keys: Union[_KeyArray, Iterable[_Key]],
        /,
        *,
        out: Optional[_Positions] = None,
        record_size: Optional[int] = None,
        key_offset: int = 0,
        key_len: Optional[int] = None,
    ) -> _Positions:
        """Returns the positions of many keys (written to out when given) as uint32, or uint64
        past MAX_KEYS keys; GIL released for arrays. O(len(keys))."""
    def save(self, path: _Path, /) -> None:
        """Writes the image to path, replacing any file there only once written whole."""
    def __bytes__(self) -> bytes:
        """Returns the image: what from_bytes() and open() read."""
    @classmethod
    def from_bytes(cls, image: Union[bytes, bytearray, memoryview], /, *, int_bytes: int = 8) -> "Function":
        """Copies and checks an image; ValueError when it is refused."""
    @classmethod
    def open(cls, path: _Path, /, *, int_bytes: int = 8) -> "Function":
        """Maps the file at path read-only and reads the image in place."""

def shard_of(key: _Key, n: int, /, *, int_bytes: int = 8) -> int:
    """Returns the shard below n that key belongs to, by a hash fixed on every host. O(len(key))."""

def join(parts: Iterable[Function], /) -> Function:
    """Returns one function over shards 0 .. n-1 of n, given once each in any order; ValueError
    for a missing, repeated or foreign shard."""

_Default = TypeVar("_Default")
# int for integer keys or values, str for std::string ones (bytes for values with bytes_values).
_MapKey = Union[int, str]
_MapValue = Union[int, str, bytes]

class MapView(Mapping[_MapKey, _MapValue]):
    """A read-only mapping over a map that the C++ vesk_save() wrote, mapped in place."""

    def __init__(self, path: _Path, *, bytes_values: bool = False) -> None:
        """Opens the saved map at path in O(1); std::string values as bytes with bytes_values.
        OSError for the file, ValueError for a file that is not a saved map of the kinds read
        here."""
    def __getitem__(self, key: _MapKey, /) -> _MapValue:
        """The value of key; KeyError when absent, TypeError for a key of another kind."""
    @overload
    def get(self, key: _MapKey, /) -> Optional[_MapValue]: ...
    @overload
    def get(self, key: _MapKey, default: _Default, /) -> Union[_MapValue, _Default]: ...
    def __contains__(self, key: object, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_MapKey]: ...
    def keys(self) -> KeysView[_MapKey]: ...
    def values(self) -> ValuesView[_MapValue]: ...
    def items(self) -> ItemsView[_MapKey, _MapValue]: ...
    def close(self) -> None:
        """Unmaps the file; the view and its iterators then raise ValueError."""
    def __enter__(self) -> "MapView": ...
    def __exit__(self, *exc_info: object) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def path(self) -> _Path: ...
