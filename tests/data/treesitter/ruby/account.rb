#!/usr/bin/env ruby
# -*- coding: utf-8 -*-
require 'json'

# Billing helpers.
module Billing
  RATE = 0.2

  # An account.
  #
  # Holds a balance.
  class Account < Base
    # A
    # B
    def a
      puts "a"
    end

    private

    def b
      helper(1)
    end

    public

    # X

    # Y
    def c
      obj.save
      Foo.new
    end

    protected

    def d; end

    public

    # Builds one.
    def self.build(attrs)
      new(attrs).tap { |acct| acct.validate! }
    end

    private :a

    def e
      self.save
    end
  end

  class Ledger
    # First.

    # Second.
    def total
      entries.sum
    end

    memoize def cached
      1
    end
  end
end
