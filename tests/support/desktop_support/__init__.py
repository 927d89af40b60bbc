"""Test support for the desktop stand-ins: a virtual X display, a small form
window of our own, a PyAutoGUI stand-in and a plain-Python SeekPress twin."""
