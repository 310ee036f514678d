"""What a file says: the native module's entries (native), data types
(dtypes), an open ORVA, DIDIRE or safetensors file parsed once (container),
the safetensors header (safetensors_header), checkpoint indexes
(checkpoint_index), and file text made safe to print (escaping). On storage/."""
