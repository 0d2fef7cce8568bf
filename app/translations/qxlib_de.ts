<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>LanguageDialog</name>
    <message>
        <source>Language</source>
        <translation>Sprache</translation>
    </message>
    <message>
        <source>Choose your preferred language:</source>
        <translation>Wählen Sie Ihre bevorzugte Sprache:</translation>
    </message>
    <message>
        <source>A restart is required to apply the new language.</source>
        <translation>Für die neue Sprache ist ein Neustart nötig.</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>Neu starten</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>ErrorDialog</name>
    <message>
        <source>An error has caused the application to close</source>
        <translation>Ein Fehler hat das Programm beendet</translation>
    </message>
    <message>
        <source>For support with this issue, please contact support at:</source>
        <translation>Hilfe zu diesem Problem erhalten Sie beim Support unter:</translation>
    </message>
    <message>
        <source>The latest version is available at:</source>
        <translation>Die neueste Version finden Sie unter:</translation>
    </message>
    <message>
        <source>Please include the following information:</source>
        <translation>Bitte geben Sie die folgenden Angaben mit:</translation>
    </message>
    <message>
        <source>Browse Log</source>
        <translation>Protokoll öffnen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
<context>
    <name>NoticeDialog</name>
    <message>
        <source>Notice</source>
        <translation>Hinweis</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>Nachricht</translation>
    </message>
    <message>
        <source>Do not show this notice again</source>
        <translation>Diesen Hinweis nicht mehr zeigen</translation>
    </message>
    <message>
        <source>Remind Me Later</source>
        <translation>Später erinnern</translation>
    </message>
    <message>
        <source>Learn More</source>
        <translation>Mehr erfahren</translation>
    </message>
</context>
<context>
    <name>WarningDialog</name>
    <message>
        <source>Warning</source>
        <translation>Warnung</translation>
    </message>
    <message>
        <source>Do not show this warning again</source>
        <translation>Diese Warnung nicht mehr zeigen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
<context>
    <name>AboutDialog</name>
    <message>
        <source>Version:</source>
        <translation>Version:</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>qx::ErrorDialog</name>
    <message>
        <source>%1 Error</source>
        <translation>%1 – Fehler</translation>
    </message>
    <message>
        <source>An error has caused %1 to close</source>
        <translation>Ein Fehler hat %1 beendet</translation>
    </message>
</context>
<context>
    <name>qx::NoticeDialog</name>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
<context>
    <name>qx::AboutDialog</name>
    <message>
        <source>About %1</source>
        <translation>Über %1</translation>
    </message>
</context>
<context>
    <name>qx::GUIApplication</name>
    <message>
        <source>Show Window</source>
        <translation>Fenster zeigen</translation>
    </message>
    <message>
        <source>Browse Photos</source>
        <translation>Fotos durchsuchen</translation>
    </message>
    <message>
        <source>Locate Log File</source>
        <translation>Protokolldatei zeigen</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Beenden</translation>
    </message>
</context>
<context>
    <name>qx::MainWindow</name>
    <message>
        <source>Select the folder to get simulated photos</source>
        <translation>Ordner mit den simulierten Fotos wählen</translation>
    </message>
</context>
<context>
    <name>qx::CameraLostDialog</name>
    <message>
        <source>Cameras Lost</source>
        <translation>Kameras verloren</translation>
    </message>
</context>
</TS>
