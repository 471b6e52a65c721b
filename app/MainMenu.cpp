/*
 * Builds the menu with string keys as titles and later swaps those keys for localised texts, so a
 * key is both the first title and the handle the localisation pass searches by. Once the titles
 * are translated, a second pass no longer finds them by key. The searches return pointers into the
 * item vectors, which adding items can invalidate.
 */
#include "app/MainMenu.h"

namespace Bootstrapper {

const MenuKey kMainMenuKeys[5] = {
    {"Menu_About", "About Bootstrapper"}, {"Menu_Hide", "Hide Bootstrapper"},
    {"Menu_HideOthers", "Hide Others"},   {"Menu_ShowAll", "Show All"},
    {"Menu_Quit", "Quit Bootstrapper"},
};

MenuItem* Menu::ItemWithTitle(const std::string& text) {
    for (MenuItem& item : items) {
        if (item.title == text)
            return &item;
    }
    return nullptr;
}

MenuItem* FindMenuItem(Menu& menu, const std::string& text) {
    if (MenuItem* item = menu.ItemWithTitle(text))
        return item;
    for (MenuItem& item : menu.items) {
        if (!item.submenu)
            continue;
        if (MenuItem* found = FindMenuItem(*item.submenu, text))
            return found;
    }
    return nullptr;
}

// Unlike FindMenuItem, this looks through an item's submenu before going on to its next sibling.
// An empty key would match the first item that has none.
MenuItem* FindMenuItemWithKey(Menu& menu, const std::string& keyEquivalent) {
    for (MenuItem& item : menu.items) {
        if (item.keyEquivalent == keyEquivalent)
            return &item;
        if (item.submenu) {
            if (MenuItem* found = FindMenuItemWithKey(*item.submenu, keyEquivalent))
                return found;
        }
    }
    return nullptr;
}

void LocalizeMenu(Menu& menu, const std::function<std::string(const std::string&)>& localize) {
    for (const MenuKey& key : kMainMenuKeys) {
        MenuItem* item = FindMenuItem(menu, key.key);
        if (!item)
            continue;
        item->title = localize(key.key);
        if (item->submenu)
            item->submenu->title = item->title;
    }
}

Menu MakeMainMenu(std::function<void()> quit) {
    auto application = std::make_unique<Menu>();
    application->title = "Bootstrapper";
    for (const MenuKey& key : kMainMenuKeys)
        application->items.push_back(MenuItem{key.key, nullptr, "", nullptr});
    // Relies on the Quit key being last in kMainMenuKeys; reordering the table would give the
    // shortcut and the action to another item.
    MenuItem& quitItem = application->items.back();
    quitItem.keyEquivalent = "Ctrl+Q";
    quitItem.action = std::move(quit);
    Menu main;
    main.items.push_back(MenuItem{"Bootstrapper", std::move(application), "", nullptr});
    return main;
}

}  // namespace Bootstrapper
