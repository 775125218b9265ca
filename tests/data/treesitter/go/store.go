// Package store keeps items.
package store

import (
	"fmt"
	"strings"
)

// Store holds items in memory.
//
// It is safe for one goroutine.
type Store struct {
	Name  string
	items map[string]Item
}

type (
	// Item is one entry.
	Item   struct{ Key string }
	itemID = string
)

// Getter reads items.
type Getter interface {
	Get(key string) (Item, error)
}

/* New makes a store. */
func New(name string) *Store {
	return &Store{Name: name, items: map[string]Item{}}
}

// Get returns the item.


func (s *Store) Get(key string) (Item, error) {
	item, ok := s.items[strings.ToLower(key)]
	if !ok {
		return Item{}, fmt.Errorf("missing %s", key)
	}
	defer log(key)
	return item, nil
}

func helper[T any](v T) T { return v }

func Ñame() {}
