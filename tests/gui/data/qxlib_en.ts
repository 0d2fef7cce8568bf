<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>LanguageDialog</name>
    <message>
        <source>Language</source>
        <translation>Language (en)</translation>
    </message>
</context>
</TS>
