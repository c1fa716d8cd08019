<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>QObject</name>
    <message>
        <source>Register error!</source>
        <translation>Registerfehler!</translation>
    </message>
    <message>
        <source>无此寄存器!</source>
        <translation>Kein solches Register!</translation>
    </message>
    <message>
        <source>复制已超出地址最大限制, 是否继续复制?</source>
        <translation>Kopie über die Adressgrenze hinaus, weiter kopieren?</translation>
    </message>
</context>
</TS>
