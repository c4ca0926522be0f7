#pragma once

#include <QString>

#include <functional>

class QFileDialog;

// Asks the operator for one request file with the window's file dialog,
// filtered to "Файлы XML (*.xml)". Empty when the operator cancels.
QString ChooseRequestFile(QFileDialog* dialog);

// Tests answer in place of the operator: the chooser receives the dialog as
// prepared for showing and returns the path (empty: cancelled). An empty
// function restores the dialog.
void SetRequestFileChooserForTesting(std::function<QString(QFileDialog*)> chooser);
