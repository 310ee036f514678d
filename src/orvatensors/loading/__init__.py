"""A load as a plan and its execution: which records, admitted, landing
where (plan, admission, destinations, device), then the threaded reads and
decodes into host or device memory (execute), slices (slicing), the handle
of one file (file_handle), DIDIRE entries (kv_entries) and the check of
every payload (verify). On formats/ and storage/."""
