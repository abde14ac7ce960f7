#pragma once

// The language box that both main windows carry in their menu bar.

#include <functional>

class QComboBox;
class QMainWindow;

// Puts a box with one entry per language (flag, native name, the code as user data) into the
// window's top-right menu bar corner and calls changeLanguage with the box whenever its text
// changes. The saved language's entry is selected after that connection, so a saved language
// other than English runs changeLanguage once while the window is built; a saved code without
// an entry leaves English selected.
QComboBox* createLanguageBox(QMainWindow* window, const std::function<void(QComboBox*)>& changeLanguage);
