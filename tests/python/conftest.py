import os
import shutil

import pytest

SOURCE_DIR = os.environ.get("VEMRA_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(SOURCE_DIR, "examples")


@pytest.fixture
def bank(tmp_path):
    """A copy of the example's tune bank."""
    directory = tmp_path / "bank"
    shutil.copytree(os.path.join(EXAMPLES, "tune_bank"), directory)
    return directory
