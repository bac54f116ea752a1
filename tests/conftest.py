import os

import pytest

# The sanitizer build runs the same tests; a few that fork or spawn
# interpreters are skipped there.
SANITIZED = os.environ.get("MORVA_SANITIZED") == "1"
skip_sanitized = pytest.mark.skipif(SANITIZED, reason="not under the sanitizer runtime")


def check_message(err, message):
    """The tables of error cases give either the exact text, a prefix ending
    in ": " (an argument error, whose cause is the conversion's TypeError), or
    None for an error that must not name an argument. A KeyError's message is
    its args[0] (str() adds quotes)."""
    text = err.args[0] if isinstance(err, KeyError) else str(err)
    if message is None:
        assert not text.startswith("argument")
    elif message.endswith(": "):
        assert text.startswith(message)
        if message.startswith("argument '"):
            assert isinstance(err.__cause__, TypeError)
    else:
        assert text == message
