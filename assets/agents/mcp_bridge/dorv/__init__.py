"""dorv: a fast command-line tool that runs Claude Code and Codex in YOLO mode."""

__version__ = "2.8.78"
