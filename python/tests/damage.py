# SPDX-License-Identifier: MIT
"""The damage a file can come to: what the tests of opened images and maps feed them."""


def damaged(image):
    """Truncations, extensions and single-byte changes spread over the image."""
    yield "empty", b""
    yield "truncated by one", image[:-1]
    yield "half", image[: len(image) // 2]
    yield "one byte longer", image + b"\0"
    step = max(1, len(image) // 48)
    for at in range(0, len(image), step):
        yield f"byte {at} changed", image[:at] + bytes([image[at] ^ 0x5A]) + image[at + 1 :]
