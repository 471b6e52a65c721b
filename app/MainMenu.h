// The application's main menu as a model. The desktop this runs on has no
// global menu bar, so the menu is never shown: it carries the localised item
// titles and the Quit item's key (Ctrl+Q), whose action takes the
// delegate's termination path. Main thread only; a menu owns its items and
// their submenus.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Bootstrapper {

struct Menu;

struct MenuItem {
    std::string title;
    std::unique_ptr<Menu> submenu;
    std::string keyEquivalent;  // "Ctrl+Q", or empty
    std::function<void()> action;
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;

    // The first item of this menu (not its submenus) titled `text`; null when none.
    MenuItem* ItemWithTitle(const std::string& text);
};

// The five keys the localisation pass looks for, with their English titles,
// in the order the pass takes them.
struct MenuKey {
    const char* key;
    const char* englishTitle;
};
extern const MenuKey kMainMenuKeys[5];

// The item titled `text`: the menu's own items first, then depth-first
// through every item's submenu, the first match winning; null when none.
MenuItem* FindMenuItem(Menu& menu, const std::string& text);

// The first item, depth-first, whose key is `keyEquivalent`; null when none.
MenuItem* FindMenuItemWithKey(Menu& menu, const std::string& keyEquivalent);

// For each key in table order, the item titled with the key gets
// `localize(key)` as its title, and so does its submenu when it has one; a key
// with no item is skipped.
void LocalizeMenu(Menu& menu, const std::function<std::string(const std::string&)>& localize);

// The main menu as the program has it: one top item whose submenu holds the
// five items titled with their keys; `quit` is the Quit item's action.
Menu MakeMainMenu(std::function<void()> quit);

}  // namespace Bootstrapper
