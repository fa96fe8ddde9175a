#!/usr/bin/env python3
"""Stands in for a test whose tool was not found when the build was configured.

usage: missing_tool.py REASON
"""

import sys

from test_support import cannot_run

cannot_run(sys.argv[1] if len(sys.argv) > 1 else "a tool is missing")
