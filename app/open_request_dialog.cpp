/*
 * Prepares the file dialog and returns the chosen path, or the answer of a substitute chooser if
 * one is set.
 */
#include "app/open_request_dialog.h"

#include <QFileDialog>

namespace
{

// A function-local static is constructed on first use, so it is ready however early a chooser is
// set.
std::function<QString(QFileDialog*)>& Chooser()
{
    static std::function<QString(QFileDialog*)> chooser;
    return chooser;
}

} // namespace

QString ChooseRequestFile(QFileDialog* dialog)
{
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(QStringLiteral("Файлы XML (*.xml)"));
    // Checked after the setup above, so a substitute sees the same modes and filter as the
    // operator.
    if (Chooser())
        return Chooser()(dialog);
    if (dialog->exec() != QDialog::Accepted)
        return QString();
    // value(0) gives an empty string for an empty selection, which callers read as cancelled.
    return dialog->selectedFiles().value(0);
}

void SetRequestFileChooserForTesting(std::function<QString(QFileDialog*)> chooser)
{
    Chooser() = std::move(chooser);
}
