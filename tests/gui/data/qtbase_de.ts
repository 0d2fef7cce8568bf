<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>QtTest</name>
    <message>
        <source>Probe</source>
        <translation>Probe (Qt de)</translation>
    </message>
</context>
</TS>
