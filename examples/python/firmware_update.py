#!/usr/bin/env python3
"""Updates a device's firmware with a progress line: prepare, send the image in the
chunks the device asks for, flash.

    python3 firmware_update.py tcp://10.0.0.7 image.bin
"""

import sys

import ulmara


def crc32_mpeg2(data: bytes) -> int:
    """CRC-32/MPEG-2: polynomial 0x04C11DB7, not reflected, initial 0xFFFFFFFF, no final xor."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = (crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def main(address: str, path: str) -> None:
    image = open(path, "rb").read()
    if not image:
        sys.exit("firmware_update: %s is empty" % path)
    with ulmara.Device() as d:
        d.open(address, call_timeout=10.0)
        header = len(image).to_bytes(4, "little") + crc32_mpeg2(image).to_bytes(4, "little")
        plan = d.FirmwareUpdatePrepare(header)
        offset, chunk = plan.udwOffset, max(1, min(plan.udwMaxDataSize, 60000))
        while offset < len(image):
            d.FirmwareUpdateTransmitData(image[offset:offset + chunk])
            offset += chunk
            done = min(offset, len(image))
            print("\rsent %d of %d bytes (%3d %%)" % (done, len(image), 100 * done // len(image)), end="", flush=True)
        print()
        d.FirmwareUpdateFlash()
        print("flashed; the new image runs after Reboot()")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    try:
        main(sys.argv[1], sys.argv[2])
    except ulmara.DeviceError as error:
        sys.exit("firmware_update: the device answered %s" % error.flag.name)
    except ulmara.Error as error:
        sys.exit("firmware_update: %s" % error)
