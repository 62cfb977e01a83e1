#!/usr/bin/env python3
"""Runs a command as a child subreaper (prctl PR_SET_CHILD_SUBREAPER, kept across exec).

An integration test starts daemons that leave their parent (the sound server detaches, its
keep-alive streams run in sessions of their own): orphaned, they would become children of
init and outlive a test that CTest kills at its time limit, holding what the test held open.
Under a subreaper they stay descendants of the test, and the test's end ends them too.

    subreaper.py COMMAND [ARG...]
"""
import ctypes
import os
import sys

PR_SET_CHILD_SUBREAPER = 36

if len(sys.argv) < 2:
    sys.exit("usage: subreaper.py COMMAND [ARG...]")
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("subreaper.py: prctl: " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[1], sys.argv[1:])
