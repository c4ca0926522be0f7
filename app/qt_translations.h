#pragma once

class QCoreApplication;

// Installs Qt's own Russian translations (qtbase_ru from Qt's translations
// folder) so standard dialogs and buttons speak the window's language. The
// window's own texts are Russian already. False when the file is missing.
bool LoadQtTranslations(QCoreApplication* application);
