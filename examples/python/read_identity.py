#!/usr/bin/env python3
"""Reads a device's identity: network settings, addresses, firmware, serial and type numbers.

    python3 read_identity.py tcp://10.0.0.7
"""

import sys

import ulmara


def main(address: str) -> None:
    with ulmara.Device() as d:
        d.open(address, connect_timeout=3.0, call_timeout=2.0)
        net = d.GetNetworkInformation()
        info = d.GetInfo()
        print("host name     ", net.pcHostname)
        print("IPv4          ", ".".join(str(b) for b in net.rgubIPAddress), "DHCP" if net.bDHCP else "static")
        print("Ethernet MAC  ", net.rgubMAC.hex(":"))
        print("radio A / B   ", d.GetDW1000AMAC().rgubMAC.hex(), d.GetDW1000BMAC().rgubMAC.hex())
        print("AT86          ", d.GetAT86MAC().rgubMAC.hex())
        v = info.udwFirmwareVersionHighLowSub
        print("firmware      ", "%d.%d.%d build %d" % (v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF,
                                                     info.udwFirmwareVersionBuild))
        print("serial / type ", d.GetSerialNumber().sSerialNumber, "/", d.GetTypeNumber().sTypeNumber)
        print("hardware id   ", hex(d.GetHardwareID().udwHardwareID))


if __name__ == "__main__":
    try:
        main(sys.argv[1] if len(sys.argv) > 1 else "tcp://127.0.0.1:4010")
    except ulmara.Error as error:
        sys.exit("read_identity: %s (%s)" % (error, error.code))
