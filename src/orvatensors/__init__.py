"""orvatensors: tensor file I/O for GPU loading; the native work lives in orvatensors.cpp."""
