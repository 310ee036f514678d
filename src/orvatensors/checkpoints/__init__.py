"""Checkpoints, where a single file is a checkpoint of one shard: the shards
a path names, opened as one save (shards), load_file and open() of any path
(load), process-group loads (group), save_checkpoint (save), conversions of
files and folders (convert), and a folder's checkpoint replaced as a whole
(commit). On saving/ and everything below it."""
