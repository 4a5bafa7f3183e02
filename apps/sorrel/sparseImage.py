"""Small monolithic sparse disks made byte by byte from the sparse file
layout (independently of the library's writers), for sorrel's tests, and
their grain table entries read back the same way.

The layout: the header in sector 0, the embedded descriptor in sectors 1
and 2, the redundant grain directory (one sector) followed by its tables,
the grain directory followed by its tables, then zeros up to a whole grain
(the overhead); redundant metadata is on.
"""

import struct

SECTOR = 512
DESC = 2  # sectors of the embedded descriptor
HEADER = "<4sIIQQQQIQQQB4sH"


def layout(capacity, grain, gtes=512):
    """The sectors of the redundant directory, of the directory and the
    overhead of a disk of `capacity` sectors."""
    tables = capacity // (grain * gtes) * (gtes * 4 // SECTOR)
    rgd = 1 + DESC
    gd = rgd + 1 + tables
    end = gd + 1 + tables
    return rgd, gd, (end + grain - 1) // grain * grain


def sparse_disk(name, capacity, grain, gtes=512):
    """The bytes of the disk `name` (the extent its descriptor names)."""
    rgd, gd, overhead = layout(capacity, grain, gtes)
    text = ('# Disk DescriptorFile\nversion=1\nCID=0000002a\nparentCID=ffffffff\n'
            'createType="monolithicSparse"\n\n# Extent description\n'
            'RW %d SPARSE "%s"\n\n#DDB\n\nddb.adapterType = "ide"\n' % (capacity, name)).encode()
    assert len(text) <= DESC * SECTOR
    b = bytearray(overhead * SECTOR)
    struct.pack_into(HEADER, b, 0, b"OMUL", 1, 0x3, capacity, grain, 1, DESC, gtes, rgd, gd,
                     overhead, 0, b"\n \r\n", 0)
    b[SECTOR:SECTOR + len(text)] = text
    gt_sectors = gtes * 4 // SECTOR
    for d in range(capacity // (grain * gtes)):
        struct.pack_into("<I", b, rgd * SECTOR + 4 * d, rgd + 1 + d * gt_sectors)
        struct.pack_into("<I", b, gd * SECTOR + 4 * d, gd + 1 + d * gt_sectors)
    return bytes(b)


def entry(data, grain, redundant=False):
    """The (redundant) grain table entry of grain number `grain`, found
    through the directory that the header of `data` names."""
    fields = struct.unpack_from(HEADER, data, 0)
    gtes, rgd, gd = fields[7], fields[8], fields[9]
    directory = rgd if redundant else gd
    (table,) = struct.unpack_from("<I", data, directory * SECTOR + 4 * (grain // gtes))
    (value,) = struct.unpack_from("<I", data, table * SECTOR + 4 * (grain % gtes))
    return value
