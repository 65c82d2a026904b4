// Planted fault: a service-call trap in read-only code, to a service the driver does not use.
        .text
        .globl _PlantedUnknownTrap
_PlantedUnknownTrap:
        int $0x20
        .long 0x00010099
        ret
