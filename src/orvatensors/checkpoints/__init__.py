"""Checkpoints, where a single file is a checkpoint of one shard: the shards
a path names, opened as one save (shards), load_file of any path
(load_file), open() of any path (checkpoint_handle), process-group loads
(group), save_checkpoint (save_checkpoint), convert_file of files and
folders (convert_file), and a folder's checkpoint replaced as a whole
(commit). On saving/ and everything below it."""
