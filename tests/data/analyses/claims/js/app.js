class Store {
  save() {
    return 1;
  }
}

function start() {
  const store = new Store();
  return store.save();
}

function unusedJs() {
  return _never_called();
}

start();
