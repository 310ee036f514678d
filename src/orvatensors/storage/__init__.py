"""How bytes reach a disk and stay there: a file replaced as a whole
(atomic), the record that keeps a metadata edit readable (edit_record), and
files opened only when they are regular files (regular_file). The lowest
floor: it imports nothing else of the package."""
