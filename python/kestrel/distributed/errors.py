"""The errors of sharded databases."""


class ShardError(RuntimeError):
    """A shard could not answer: its actor died (it is restarted and reloads its shard), timed out, or its file
    does not match the manifest. The message names the shard."""


class ManifestError(ValueError):
    """A manifest that cannot be used: not JSON, a newer format, a path leaving its folder, a missing file."""
