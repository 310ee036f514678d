"""Saving: write descriptions and the container writer (container_writer),
save_file, save_kv_file (kv_file), metadata edits (edit_metadata) and the
conversion of one file to another format (file_conversion). On loading/,
formats/ and storage/."""
