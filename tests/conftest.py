import os

import pytest

# The sanitizer build runs the same tests; a few that fork or spawn
# interpreters are skipped there.
SANITIZED = os.environ.get("MORVA_SANITIZED") == "1"
skip_sanitized = pytest.mark.skipif(SANITIZED, reason="not under the sanitizer runtime")
